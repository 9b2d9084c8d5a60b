# Libraries of the desktop utilities: QR codes, 7z unpacking, the file manager over D-Bus.
find_package(Qt5 5.15 REQUIRED COMPONENTS DBus)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(nimbrel_desktop PUBLIC Qt5::DBus PkgConfig::QRENCODE PkgConfig::LIBARCHIVE)
# The generated form headers (ui_*.h), for the widget tests.
target_include_directories(nimbrel_desktop PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/nimbrel_desktop_autogen/include)
