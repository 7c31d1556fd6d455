# The desktop application's Debian package (included from the top-level CMakeLists before CPack).
set(CPACK_DEBIAN_APP_PACKAGE_NAME velarin-host-app)
set(CPACK_DEBIAN_APP_DESCRIPTION "Velarin Host - Share your DAW with remote collaborators")
set(CPACK_DEBIAN_APP_PACKAGE_SECTION sound)
# The shared libraries it links are found by dpkg-shlibdeps; these it needs at run time beside them.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
