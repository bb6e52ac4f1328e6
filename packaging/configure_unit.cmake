# Run at install time: writes one unit straight into the install tree with
# the paths of the prefix being installed to (the --prefix of cmake
# --install, /usr inside the package). Written there rather than staged in
# the build tree, so installs to two prefixes at once cannot mix.
set(XOQ_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
set(XOQ_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/xoq")
set(unit_out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/${XOQ_UNIT_NAME}")
message(STATUS "Installing: ${unit_out}")
configure_file("${XOQ_UNIT_IN}" "${unit_out}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_out}")
