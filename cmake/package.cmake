# The Debian package: the tree `cmake --install` makes, plus the marker
# that a package manager updates this copy (app/data). Made from a built
# folder without building anything again:
#   cpack --config build/CPackConfig.cmake -B build/package

# Wherever the program is described at length (the package, the software
# centre's entry), the README's first paragraph says it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md pelgo_readme)
string(REGEX MATCH "^# [^\n]*\n\n([^\n]+\n)+" PELGO_DESCRIPTION "${pelgo_readme}")
string(REGEX REPLACE "^# [^\n]*\n\n" "" PELGO_DESCRIPTION "${PELGO_DESCRIPTION}")
string(STRIP "${PELGO_DESCRIPTION}" pelgo_lines)
string(REPLACE "\n" " " PELGO_DESCRIPTION "${pelgo_lines}")
if(PELGO_DESCRIPTION STREQUAL "")
  message(FATAL_ERROR "README.md does not begin with a title and a paragraph describing the program")
endif()

# Who answers for the package: its Maintainer, and the contact of its
# copyright file.
set(PELGO_MAINTAINER "PelgoWorks <mail@pelgoworks.com>")

# The changelog's newest entry is this version's, and its date is the
# release's (the software centre's entry, the manual pages).
set(pelgo_changelog_file ${PROJECT_SOURCE_DIR}/app/data/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pelgo_changelog_file})
file(READ ${pelgo_changelog_file} pelgo_changelog)
string(REGEX MATCH "^${PROJECT_NAME} \\(([^)]+)\\)" pelgo_newest "${pelgo_changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "app/data/changelog's newest entry is not for version ${PROJECT_VERSION}: add one")
endif()
string(REGEX MATCH "\n -- [^\n]+>  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) "
       pelgo_signed "${pelgo_changelog}")
set(pelgo_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND pelgo_months "${CMAKE_MATCH_2}" pelgo_month)
if(pelgo_signed STREQUAL "" OR pelgo_month LESS 0)
  message(FATAL_ERROR "app/data/changelog's newest entry ends in no \" -- Name <address>  Day, DD Mon YYYY ...\" line")
endif()
math(EXPR pelgo_month "${pelgo_month} + 1")
string(LENGTH "${CMAKE_MATCH_1}" pelgo_day_digits)
set(pelgo_day ${CMAKE_MATCH_1})
if(pelgo_day_digits EQUAL 1)
  set(pelgo_day 0${pelgo_day})
endif()
if(pelgo_month LESS 10)
  set(pelgo_month 0${pelgo_month})
endif()
set(PELGO_RELEASE_DATE ${CMAKE_MATCH_3}-${pelgo_month}-${pelgo_day})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelgomail)
set(CPACK_PACKAGE_VENDOR PelgoWorks)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PelgoWorks Mail, a desktop e-mail client")
# The package's description keeps the README's lines, short as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION "${pelgo_lines}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_STRIP_PROGRAM ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_sections.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELGO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://pelgoworks.com/)
# What the programs link, as dpkg-shlibdeps names it; links open in the
# desktop's browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
# Everything `cmake --install` installs, and the marker, which only the
# package installs.
set(CPACK_INSTALL_CMAKE_PROJECTS
  ${CMAKE_BINARY_DIR} ${PROJECT_NAME} ALL /
  ${CMAKE_BINARY_DIR} ${PROJECT_NAME} package-managed /)
include(CPack)
