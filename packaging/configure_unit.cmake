# Run at install time: writes one unit with the paths of the prefix being
# installed to (the --prefix of cmake --install, /usr inside the package).
set(XOQ_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
set(XOQ_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/xoq")
configure_file("${XOQ_UNIT_IN}" "${XOQ_UNIT_OUT}" @ONLY)
