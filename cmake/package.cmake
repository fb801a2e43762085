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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelgomail)
set(CPACK_PACKAGE_VENDOR PelgoWorks)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PelgoWorks Mail, a desktop e-mail client")
# The package's description keeps the README's lines, short as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION "${pelgo_lines}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER PelgoWorks)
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
