# Writes the about record's build facts as a header, rewriting it only when
# a fact changed, so an unchanged tree rebuilds nothing. Run on every build:
#   cmake -DSOURCE=dir -DOUTPUT=file -DGIT=git -DTARGET=triple
#         -DRELEASE=… -DBUILD=… -DBUILT=… -P about_facts.cmake

function(c_text out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REGEX REPLACE "[\r\n\t]+" " " value "${value}")
  string(STRIP "${value}" value)
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(commit "")
set(commit_date "")
set(modified false)
set(git_state "")

execute_process(COMMAND "${GIT}" -C "${SOURCE}" rev-parse --short HEAD
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  if(err STREQUAL "")
    set(err "${result}")
  endif()
  set(git_state "git failed: ${err}")
else()
  set(commit "${out}")
  execute_process(COMMAND "${GIT}" -C "${SOURCE}" log -1 --format=%cI
                  OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${GIT}" -C "${SOURCE}" status --porcelain --untracked-files=no
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    set(git_state "git failed: ${err}")
  elseif(out STREQUAL "")
    set(git_state "clean")
  else()
    set(modified true)
    set(git_state "modified")
  endif()
endif()

set(text "// Written by about_facts.cmake at build time.\n#pragma once\n")
foreach(fact RELEASE BUILD BUILT TARGET)
  c_text(value "${${fact}}")
  string(APPEND text "#define PELGO_ABOUT_${fact} ${value}\n")
endforeach()
c_text(value "${commit}")
string(APPEND text "#define PELGO_ABOUT_COMMIT ${value}\n")
c_text(value "${commit_date}")
string(APPEND text "#define PELGO_ABOUT_COMMIT_DATE ${value}\n")
string(APPEND text "#define PELGO_ABOUT_MODIFIED ${modified}\n")
c_text(value "${git_state}")
string(APPEND text "#define PELGO_ABOUT_GIT_STATE ${value}\n")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
