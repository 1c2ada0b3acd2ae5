# Install rules and the Debian package: `cmake --build build --target package` writes
# build/quarvelin-server_<version>_amd64.deb. The desktop entry, the window's class
# (platform/shell's GTK backend sets it to the identifier) and the icon's name are all the
# application's identifier, so the desktop pairs the running window with its entry.

include(GNUInstallDirs)

set(QUARVELIN_APP_ID com.quarvelin.server)
set(QUARVELIN_PACKAGE quarvelin-server)
set(linux_dir ${PROJECT_SOURCE_DIR}/app/linux)
# The version is the application's own, compiled into app/.
file(STRINGS ${PROJECT_SOURCE_DIR}/app/include/app/app.hpp version_line REGEX "VERSION = \"[0-9.]+\"")
string(REGEX REPLACE ".*VERSION = \"([0-9.]+)\".*" "\\1" QUARVELIN_VERSION "${version_line}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/include/app/app.hpp)

if(TARGET quarvelin-server)
  install(TARGETS quarvelin-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS ${QUARVELIN_HEADLESS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${linux_dir}/${QUARVELIN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${linux_dir}/${QUARVELIN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# icons/ holds the rendered logo by the names the bundle uses; hicolor wants one per size.
foreach(pair IN ITEMS 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256 icon.png:512x512)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} RENAME ${QUARVELIN_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/src-controller/app-icon.svg RENAME ${QUARVELIN_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Debian wants the copyright and a changelog compressed without a time stamp (gzip -n) in
# /usr/share/doc/<package>.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${QUARVELIN_PACKAGE})
find_program(QUARVELIN_GZIP gzip REQUIRED)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/package
  COMMAND ${QUARVELIN_GZIP} -9 -n -c ${linux_dir}/changelog > ${changelog_gz}
  DEPENDS ${linux_dir}/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(package_docs ALL DEPENDS ${changelog_gz})
install(FILES ${linux_dir}/copyright ${changelog_gz} DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUARVELIN_PACKAGE})
set(CPACK_PACKAGE_VERSION ${QUARVELIN_VERSION})
set(CPACK_PACKAGE_VENDOR quarvelin)
set(CPACK_PACKAGE_CONTACT "Quarvelin <packages@halvenrook.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packet-loss test server for the local network")
set(CPACK_PACKAGE_DESCRIPTION
  "A browser on another device of the local network opens the address the\n"
  "window shows, loads the test page and measures loss each way, round-trip\n"
  "time, jitter and reordering over a WebRTC data channel that never\n"
  "retransmits. The package holds the desktop application, quarvelin-server,\n"
  "and the same server without a window, quarvelin-headless.")
# Joined without a separator (so no semicolon in the text: CMake would split it there).
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE http://www.halvenrook.example)
# Depends: the shared libraries the programs link, found by dpkg-shlibdeps; and the colour
# emoji font, without which the window's warning sign draws as an empty box.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-noto-color-emoji)
# The link opener the window's links call.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
