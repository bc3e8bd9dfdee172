# What an installation holds besides the targets (the C interface, the
# licence), and the Debian package: cpack -G DEB in the build directory.
# Included after the other directories, whose settings the package uses.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/icv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cp935-utf8)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "cp935_utf8 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "EBCDIC code page 935 <-> UTF-8 converter modules, host library and iconv935")
set(CPACK_PACKAGE_DESCRIPTION
    "Converter modules between IBM code page 935 (CCSID 935, EBCDIC Simplified
Chinese, single- and double-byte characters switched by SO and SI) and UTF-8,
in both directions, with the C ABI of six _icv_ entry points that an iconv
framework loads. The package also holds the host library libicvhost with its
headers, the command-line converter iconv935 and the cp935 Python codec with
its Dask tool.")
set(CPACK_PACKAGE_CONTACT "cp935_utf8 developers <cp935-utf8@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
# The Python extension is built for one interpreter version.
if(TARGET cp935_python)
  get_directory_property(_cp935_py_version DIRECTORY python DEFINITION Python3_VERSION)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" _cp935_py_version "${_cp935_py_version}")
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1" _py_major "${_cp935_py_version}")
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" _py_minor "${_cp935_py_version}")
  math(EXPR _py_next "${_py_minor} + 1")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", python3 (>= ${_cp935_py_version}~), python3 (<< ${_py_major}.${_py_next})")
endif()
set(CPACK_STRIP_FILES ON)

# Debian's layout, made on the package's staging tree (cmake/DebStaging.cmake):
# the compressed man page, copyright and changelog under the package's name,
# the Python package where Debian's interpreter keeps packages of every
# version; and a prerm that removes the bytecode the interpreter writes
# beside the Python modules, which dpkg would leave behind.
set(CPACK_CP935_DOC_DIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_CP935_MAN_DIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_CP935_CHANGELOG_ENTRY "Release ${PROJECT_VERSION}.")
set(_cp935_deb_py_dir "")
if(TARGET cp935_python)
  set(CPACK_CP935_PYTHON_DIR "${CP935_PYTHON_INSTALL_DIR}")
  string(REGEX REPLACE "^lib/python3\\.[0-9]+/dist-packages$" "lib/python3/dist-packages"
         _cp935_deb_py_dir "${CP935_PYTHON_INSTALL_DIR}")
  set(CPACK_CP935_DEB_PYTHON_DIR "${_cp935_deb_py_dir}")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebStaging.cmake)
# Control files: the host library's shlibs entry, the ldconfig trigger (in
# place of maintainer scripts that run ldconfig) and the prerm.
set(_cp935_control ${CMAKE_BINARY_DIR}/deb-control)
file(CONFIGURE OUTPUT ${_cp935_control}/shlibs CONTENT
  "libicvhost ${PROJECT_VERSION_MAJOR} cp935-utf8 (>= ${PROJECT_VERSION})\n")
file(CONFIGURE OUTPUT ${_cp935_control}/triggers CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_cp935_control}/shlibs ${_cp935_control}/triggers)
if(_cp935_deb_py_dir)
  file(CONFIGURE OUTPUT ${_cp935_control}/prerm CONTENT [=[#!/bin/sh
# Removes the bytecode caches the interpreter wrote beside the package's
# Python modules: dpkg removes only the files it installed.
set -e
dir="${DPKG_ROOT:-}/usr/@_cp935_deb_py_dir@/cp935"
if [ -d "$dir" ]; then
    find "$dir" -type d -name __pycache__ -prune -exec rm -rf {} +
fi
exit 0
]=] @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_cp935_control}/prerm)
endif()
# Maintainer scripts executable, the other control files not.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Tags lintian still gives, and why they stay:
# - link-to-shared-library-in-wrong-package, package-name-doesnt-match-sonames:
#   one package holds the host library, its headers and its development link
#   with the modules and the tool that use it, instead of the runtime and
#   -dev packages a distribution would split it into.
# - pkg-config-unavailable-for-cross-compilation: the libraries, the modules
#   (<libdir>/iconv) and the .pc file are in /usr/lib, not in a multiarch
#   directory, where hosts and the tool look for the modules.
include(CPack)
