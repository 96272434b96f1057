# The Debian package of the program (make package): cpack --config <build>/CPackConfig.cmake
# packs what the install rules install, under /usr, with the program stripped.

# Installing (cpack included) takes what is built and builds nothing itself: make package
# builds the program alone first, so a package needs none of the tests built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(OSTREL_PACKAGE_MAINTAINER "Ostrel developers <ostrel@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${OSTREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies on shared libraries come from the program itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The target's site is read from the system's Public Suffix List (libpsl comes with the
# shared libraries).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "publicsuffix")
# https targets are checked against the system's trust store; the MIME table reads
# /etc/mime.types.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, media-types")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "local web relay to one site, optionally through a SOCKS proxy
Ostrel runs a small HTTP/1.x server on a local port and relays every request
that a browser sends to it to one configured target web site (http or https),
optionally through a SOCKS 4, 4a or 5 proxy and with a chosen User-Agent, so
that the target sees the program's identity instead of the user's. An
information mode shows instead which client values would be sent.
.
It has a settings window and a headless mode; a systemd user unit runs the
headless relay as a service of the user.")

include(CPack)
