# The Debian package, built by CPack (tools/package runs it). Included from
# the top-level CMakeLists.txt when PEMWRIGHT_DEB is on, with the install
# prefix /usr.

set(PEMWRIGHT_MAINTAINER "pemwright maintainers <maintainers@pemwright.org>" CACHE STRING
    "Maintainer field of the Debian package and its changelog")

# Manual pages go into the package compressed, as Debian's policy asks.
set(man_gz_files)
foreach(file ${man_files})
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND gzip -9 -n -k -f ${file}
    DEPENDS ${file}
    VERBATIM)
  list(APPEND man_gz_files ${file}.gz)
endforeach()
add_custom_target(pw_man_pages_gz ALL DEPENDS ${man_gz_files})
install(FILES ${man_gz_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package name and version come from the built program's version line,
# and so does the changelog entry; package.cmake hands them to CPack.
set(deb_dir ${CMAKE_CURRENT_BINARY_DIR}/deb)
add_custom_command(
  OUTPUT ${deb_dir}/package.cmake ${deb_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:pemwright> -DOUTPUT_DIR=${deb_dir}
          "-DMAINTAINER=${PEMWRIGHT_MAINTAINER}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian_metadata.cmake
  COMMAND gzip -9 -n -f ${deb_dir}/changelog
  DEPENDS pemwright ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian_metadata.cmake
  COMMENT "Taking the package's name and version from the program"
  VERBATIM)
add_custom_target(pw_deb_metadata ALL DEPENDS ${deb_dir}/package.cmake ${deb_dir}/changelog.gz)
install(FILES ${deb_dir}/changelog.gz ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Stripped as Debian's packaging helpers strip: symbols, and the compiler's
# .comment section.
install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment
                                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pemwright\"
                              COMMAND_ERROR_IS_FATAL ANY)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pemwright)  # replaced by package.cmake
set(CPACK_PACKAGE_VENDOR "pemwright maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "certificates for a small private PKI, one command each")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pemwright makes the certificates of a small private public-key infrastructure
in one command each: a self-signed certificate authority, server certificates
with DNS names and IP addresses, and client certificates. Every run makes a
fresh 4096-bit RSA key and one X.509 certificate and writes both as PEM files.
Completions for bash, zsh and fish come installed.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PEMWRIGHT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PROJECT_CONFIG_FILE ${deb_dir}/package.cmake)
include(CPack)
