# Install rules and the Debian package (CPack DEB): the binary, the systemd unit, the
# example environment file and the documentation. `scripts/package` builds the package.
include(GNUInstallDirs)

set(STAVORA_PACKAGE_MAINTAINER "stavora-api-new maintainers <maintainers@stavora-api-new.invalid>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
set(deploy_dir ${PROJECT_SOURCE_DIR}/../deploy)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/stavora-api-new)

install(TARGETS stavora-api-new RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# systemd looks for units of packages in lib/systemd/system under the prefix, whatever the
# platform's library directory is.
# Its ExecStart= names the binary where this installation puts it: the prefix is known only
# when installing (`cmake --install build --prefix /usr/local`; the package's is /usr), so the
# unit is written then.
install(CODE "
  file(READ \"${deploy_dir}/systemd/stavora-api-new.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/stavora-api-new\"
                 \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/stavora-api-new\"
                 unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/installed/stavora-api-new.service\" \"\${unit}\")
")
install(FILES ${CMAKE_BINARY_DIR}/installed/stavora-api-new.service DESTINATION lib/systemd/system)
# The example is documentation, not a conffile: the unit reads the environment file only if
# the operator has made one, so an upgrade never has a changed conffile to ask about.
install(FILES ${deploy_dir}/systemd/environment.example ${PROJECT_SOURCE_DIR}/../README.md
              ${deploy_dir}/debian/copyright
        DESTINATION ${doc_dir})

# Debian wants the changelog and the manual page compressed, with no timestamp in the gzip
# header. The package is native (no separate upstream source), so its changelog is
# changelog.gz.
configure_file(${deploy_dir}/debian/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/changelog
                   DEPENDS ${CMAKE_BINARY_DIR}/changelog)
configure_file(${deploy_dir}/debian/stavora-api-new.1 ${CMAKE_BINARY_DIR}/stavora-api-new.1 COPYONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/stavora-api-new.1.gz
                   COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/stavora-api-new.1
                   DEPENDS ${CMAKE_BINARY_DIR}/stavora-api-new.1)
add_custom_target(package_documents ALL
                  DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_BINARY_DIR}/stavora-api-new.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir})
install(FILES ${CMAKE_BINARY_DIR}/stavora-api-new.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stavora-api-new)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${STAVORA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${STAVORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast HTTP reverse proxy for five back-end services")
# CPack indents the lines and marks the empty one as a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "stavora-api-new gives the clients of five back-end services one address:
plain HTTP/1.x on one port and, optionally, HTTPS with HTTP/2 or HTTP/1.1
chosen by ALPN on another. Requests under five path prefixes are re-issued
over HTTP/1.1 to their upstream services and the answers are streamed back.

The package ships a sandboxed systemd service, stavora-api-new.service,
configured through /etc/stavora-api-new/environment.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${deploy_dir}/debian/postinst ${deploy_dir}/debian/prerm ${deploy_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
