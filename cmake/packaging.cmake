# Where `cmake --install` puts the program, and the Debian package that CPack makes of it
# (`cpack -G DEB`; scripts/package makes the release one):
#   bin/dovrel                                  the program
#   share/applications/dovrel.desktop           the menu entry
#   share/icons/hicolor/NxN/apps/dovrel.png     the logo, 16 to 256 pixels
#   share/dovrel/package-managed                marks the tree as the package manager's: the
#                                               program counts as installed and leaves its
#                                               updates to the package manager
#   share/man/man1/dovrel.1.gz                  the manual page
#   share/doc/dovrel/copyright, changelog.gz
include(GNUInstallDirs)

set(DOVREL_PACKAGE_MAINTAINER "Kestrane <dovrel@kestrane.com>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

# Packages want 0755 folders and 0644 files whatever the builder's umask is.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(dovrel_data_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Installing copies what is built; it does not build everything first (scripts/package builds
# the program, the test builds it as its dependency).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(dovrel_pkg_src ${CMAKE_SOURCE_DIR}/packaging/linux)
set(dovrel_pkg_gen ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS dovrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${dovrel_pkg_src}/dovrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        PERMISSIONS ${dovrel_data_perms})
# The tray set is the logo drawn at each size (tools/artwork).
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/tray/tray-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME dovrel.png PERMISSIONS ${dovrel_data_perms})
endforeach()
# The path is updater::kPackageMarker, relative to the folder above bin/.
install(FILES ${dovrel_pkg_src}/package-managed DESTINATION ${CMAKE_INSTALL_DATADIR}/dovrel
        PERMISSIONS ${dovrel_data_perms})

# The changelog carries the version. It and the manual page are compressed without a time
# stamp, as Debian wants them.
configure_file(${dovrel_pkg_src}/changelog.in ${dovrel_pkg_gen}/changelog @ONLY)
configure_file(${dovrel_pkg_src}/dovrel.1 ${dovrel_pkg_gen}/dovrel.1 COPYONLY)
foreach(doc changelog dovrel.1)
  execute_process(COMMAND gzip -9 -n -f ${dovrel_pkg_gen}/${doc} RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "${doc}.gz yazılamadı (gzip: ${gzip_status})")
  endif()
endforeach()
install(FILES ${dovrel_pkg_src}/copyright ${dovrel_pkg_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dovrel PERMISSIONS ${dovrel_data_perms})
install(FILES ${dovrel_pkg_gen}/dovrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        PERMISSIONS ${dovrel_data_perms})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrel)
set(CPACK_PACKAGE_VENDOR Kestrane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DOVREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DOVREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "çağrı merkezi CRM'inin masaüstü yardımcısı")
# CPack puts the summary on the first line and indents these lines as Debian wants (no wider
# than 80 columns there).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Dovrel, çağrı merkezi operatörlerinin kullandığı web CRM'in masaüstü
yardımcısıdır: sistem tepsisinde çalışır, tarayıcıdaki CRM sayfaları ile kendi
penceresindeki operatör paneli ve küçük çağrı penceresi arasında yerel bir
WebSocket köprüsü (tek bir yerel portta ws ve wss) kurar.

Operatörle tek kullanımlık kodlarla eşleşir, oturumu sistemin parola
deposunda (Secret Service) saklar, çalan çağrıları ve okunmamış mesajları
rozetlerle gösterir. Paketten kurulan program güncellemelerini paket
yöneticisine bırakır.")
# The libraries' packages come from the shared-library scan (dpkg-shlibdeps), and libcurl's
# from here: the program opens it on its first request, so the scan does not see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# The saved session needs a Secret Service; links open through xdg-open; the toolkit's own
# buttons are Turkish with its translations.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-utils, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
