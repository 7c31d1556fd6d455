# The velarin-signal Debian package (included from the top-level CMakeLists before CPack).
set(CPACK_DEBIAN_SIGNAL_PACKAGE_NAME velarin-signal)
set(CPACK_DEBIAN_SIGNAL_DESCRIPTION
    "Velarin Host signaling server\nvelarin-signal introduces Velarin Host hosts and their collaborators, relays their\nmessages over secure WebSockets and serves the collaborators' web page.")
set(CPACK_DEBIAN_SIGNAL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SIGNAL_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SIGNAL_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm
    ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_SIGNAL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
