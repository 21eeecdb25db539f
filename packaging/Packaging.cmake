# Installation layout and the Debian package. `cpack -G DEB` in the build folder (scripts/package) makes
# quor_<version>_<arch>.deb:
#
#   /usr/bin/quor                      the launcher: prepares the agent's working folder, starts the program
#   /usr/lib/quor/                     the program and its SIP engine plugin, which it loads from beside itself
#   /usr/share/quor/                   sounds and logo, linked into every agent's working folder
#   /etc/quor/quor.ini                 the site's settings (a conffile), copied into a new working folder
#   /usr/share/applications, icons/hicolor, metainfo, man/man1, doc/quor
#
# The agent's working folder (${XDG_DATA_HOME:-~/.local/share}/quor) belongs to the agent, not to the
# package: upgrades and removal never touch it.

set(QUOR_APPSTREAM_ID "org.example.quor" CACHE STRING
    "AppStream component id of the package: the vendor's domain name reversed, then quor")
set(QUOR_PACKAGE_MAINTAINER "quor maintainers <maintainers@quor.example>" CACHE STRING
    "Maintainer field of the Debian package")
# SOURCE_DATE_EPOCH, when set, fixes the date for a reproducible package.
string(TIMESTAMP QUOR_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP QUOR_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(_pkg_gen ${CMAKE_BINARY_DIR}/packaging)

# Files made from templates and the logo.
configure_file(${_pkg_src}/quor.metainfo.xml.in ${_pkg_gen}/${QUOR_APPSTREAM_ID}.metainfo.xml @ONLY)
configure_file(${_pkg_src}/quor.1.in ${_pkg_gen}/man/quor.1 @ONLY)
configure_file(${_pkg_src}/changelog.in ${_pkg_gen}/doc/changelog @ONLY)
file(WRITE ${_pkg_gen}/conffiles "/etc/quor/quor.ini\n")

add_executable(quor_make_icons ${_pkg_src}/make_icons.cpp)
target_link_libraries(quor_make_icons PRIVATE Qt6::Gui)
set_target_properties(quor_make_icons PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
set(QUOR_ICON_SIZES 16 22 24 32 48 64 96 128)
set(_icons)
foreach(size ${QUOR_ICON_SIZES})
  list(APPEND _icons ${_pkg_gen}/icons/hicolor/${size}x${size}/apps/quor.png)
endforeach()
add_custom_command(OUTPUT ${_icons}
  COMMAND quor_make_icons ${CMAKE_SOURCE_DIR}/assets/logo.png ${_pkg_gen}/icons/hicolor ${QUOR_ICON_SIZES}
  DEPENDS quor_make_icons ${CMAKE_SOURCE_DIR}/assets/logo.png
  COMMENT "Making the icons from the logo" VERBATIM)
# Debian wants the man page and the changelog compressed, without a time stamp in the gzip header.
add_custom_command(OUTPUT ${_pkg_gen}/man/quor.1.gz ${_pkg_gen}/doc/changelog.gz
  COMMAND gzip -9nkf ${_pkg_gen}/man/quor.1 ${_pkg_gen}/doc/changelog
  DEPENDS ${_pkg_gen}/man/quor.1 ${_pkg_gen}/doc/changelog VERBATIM)
add_custom_target(quor_package_files ALL DEPENDS ${_icons} ${_pkg_gen}/man/quor.1.gz
  ${_pkg_gen}/doc/changelog.gz)

install(PROGRAMS ${_pkg_src}/quor.sh DESTINATION bin RENAME quor)
install(TARGETS quor RUNTIME DESTINATION lib/quor)
install(TARGETS quorsip_linphone LIBRARY DESTINATION lib/quor
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS quorbrowser LIBRARY DESTINATION lib/quor
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/assets/logo.png DESTINATION share/quor)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/wav/ DESTINATION share/quor/wav FILES_MATCHING PATTERN "*.wav")
install(FILES ${_pkg_src}/quor.ini DESTINATION /etc/quor)
install(FILES ${_pkg_src}/quor.desktop DESTINATION share/applications)
install(DIRECTORY ${_pkg_gen}/icons/ DESTINATION share/icons)
install(FILES ${_pkg_gen}/${QUOR_APPSTREAM_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_pkg_gen}/man/quor.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg_src}/copyright ${_pkg_gen}/doc/changelog.gz DESTINATION share/doc/quor)

# cpack installs what is built, and scripts/package builds only what the package holds: installing does
# not first build everything else (the tests, the benchmarks).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The quor developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call centre agent phone")
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop client of a web-based call centre, for one agent at one
workstation with a headset. The agent signs in to the centre's server; quor
then registers the agent's SIP extension and is the agent's telephone: dial
pad, incoming calls with an alert, answer, hold, transfer and DTMF. Around the
phone it keeps the agent's status on the server, opens the customer's page
for each call, runs auto-dial tasks and shows reminder messages.")
# Installed under /usr, with the site's settings in /etc: the absolute destination needs DESTDIR staging.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program and the plugin link give most dependencies; these two are loaded at run time
# instead: Qt's SVG image plugin (the login window's check boxes, the buttons' pictures) and the SIP
# engine's grammars.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, linphone-common, qt6-translations-l10n")
# Every window is in Chinese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg_gen}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
