# Files carried inside a program, written into C++ by pelgo-context-gen
# (app/src/context/generator). The generator target may be defined after the
# callers: targets are resolved when the build is generated.

# pelgo_embed_web(TARGET FUNCTION DIR [KEY FILE...]): every file under DIR
# except tests/, node_modules/ and dot files, and each FILE under the name KEY
# beside them, as `pelgo::EmbeddedFiles FUNCTION()` (context/embedded.h). It
# runs on every build, so a file added, changed or removed under DIR reaches
# the next build with no manual step; the table is rewritten (and recompiled)
# only when something changed.
function(pelgo_embed_web target function dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${function}.cc)
  set(pairs)
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest key file)
    list(APPEND pairs "${key}=${file}")
  endwhile()
  add_custom_target(${target}_${function}
    COMMAND pelgo-context-gen web ${out} ${function} ${dir} ${pairs}
    BYPRODUCTS ${out}
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} ${target}_${function})
endfunction()

# pelgo_embed_plain(TARGET FUNCTION KEY FILE [KEY FILE...]): the files as
# plain bytes, `std::span<const std::pair<std::string_view,
# std::string_view>> pelgo::FUNCTION()` in the generated header FUNCTION.h
# (on the target's include path), in the order given.
function(pelgo_embed_plain target function)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cc)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.h)
  set(pairs)
  set(files)
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest key file)
    list(APPEND pairs "${key}=${file}")
    list(APPEND files ${file})
  endwhile()
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  add_custom_command(OUTPUT ${out} ${header}
    COMMAND pelgo-context-gen plain ${out} ${header} ${function} ${pairs}
    DEPENDS pelgo-context-gen ${files}
    VERBATIM)
  target_sources(${target} PRIVATE ${out} ${header})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/embedded)
endfunction()

# pelgo_vendor_web(VAR): KEY FILE pairs of the scripts the page carries from
# elsewhere, read from vendor/web/embed.json (the page's name: the file under
# vendor/web), for pelgo_embed_web. They are installed by scripts/setup.
function(pelgo_vendor_web var)
  set(vendor ${PROJECT_SOURCE_DIR}/vendor/web)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vendor}/embed.json)
  file(READ ${vendor}/embed.json manifest)
  string(JSON count LENGTH "${manifest}")
  math(EXPR last "${count} - 1")
  set(pairs)
  foreach(i RANGE ${last})
    string(JSON key MEMBER "${manifest}" ${i})
    string(JSON file GET "${manifest}" ${key})
    if(NOT EXISTS ${vendor}/${file})
      message(FATAL_ERROR "vendor/web/${file} is missing: run scripts/setup, which installs the page's vendored scripts")
    endif()
    list(APPEND pairs ${key} ${vendor}/${file})
  endforeach()
  set(${var} ${pairs} PARENT_SCOPE)
endfunction()
