# What an installation holds besides the targets (the C interface, the
# licence), and the Debian package: cpack -G DEB in the build directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/icv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cp935-utf8)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "cp935_utf8 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Code page 935 (EBCDIC Simplified Chinese) to UTF-8 converter module, host library and iconv935")
set(CPACK_PACKAGE_CONTACT "cp935_utf8 developers <cp935-utf8@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_STRIP_FILES ON)
include(CPack)
