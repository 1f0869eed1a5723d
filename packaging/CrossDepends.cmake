# Run by cpack for the cross-built package: its dependencies on the shared
# libraries the programs load, each from the newest symbol version the
# programs need of it, as Debian's symbols files give the package versions.
# The programs carry their C++ runtime; the C library is all most of them
# load, and veltrane_mqtt also loads libmosquitto and libsystemd.
cmake_policy(SET CMP0057 NEW)
set(known_libraries "libc.so.6" "libmosquitto.so.1" "libsystemd.so.0" "libmicrohttpd.so.12" "libgnutls.so.30"
    "libcrypt.so.1")
set(package_of_libc.so.6 libc6)
set(version_of_libc.so.6 GLIBC_)
set(package_of_libmosquitto.so.1 libmosquitto1)
set(version_of_libmosquitto.so.1 MOSQ_)
set(package_of_libsystemd.so.0 libsystemd0)
set(version_of_libsystemd.so.0 LIBSYSTEMD_)
# veltrane_web's libraries version their symbols by other names than their
# packages': their dependencies are what dpkg-shlibdeps gives the native
# veltrane_web from Debian 12's symbols files.
set(fixed_of_libmicrohttpd.so.12 "libmicrohttpd12 (>= 0.9.50)")
set(fixed_of_libgnutls.so.30 "libgnutls30 (>= 3.7.2)")
set(fixed_of_libcrypt.so.1 "libcrypt1 (>= 1:4.1.0)")

set(loaded "")
foreach(program IN LISTS CPACK_VELTRANE_PROGRAMS)
  execute_process(COMMAND ${CPACK_VELTRANE_OBJDUMP} -p -T ${program}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read ${program}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dump}")
  foreach(library IN LISTS needed)
    string(REGEX REPLACE "NEEDED +" "" library "${library}")
    if(library STREQUAL "ld-linux-aarch64.so.1")
      continue()
    endif()
    if(NOT library IN_LIST known_libraries)
      message(FATAL_ERROR "${program} needs ${library}, which the package does not depend on")
    endif()
    list(APPEND loaded ${library})
  endforeach()
  foreach(library IN LISTS known_libraries)
    if(DEFINED fixed_of_${library})
      continue()
    endif()
    set(prefix ${version_of_${library}})
    string(REGEX MATCHALL "${prefix}[0-9]+(\\.[0-9]+)*" versions "${dump}")
    foreach(version IN LISTS versions)
      string(REPLACE "${prefix}" "" version "${version}")
      if(NOT newest_${library} OR version VERSION_GREATER newest_${library})
        set(newest_${library} ${version})
      endif()
    endforeach()
  endforeach()
endforeach()

set(depends "")
foreach(library IN LISTS known_libraries)
  if(library IN_LIST loaded AND DEFINED fixed_of_${library})
    list(APPEND depends "${fixed_of_${library}}")
  elseif(library IN_LIST loaded)
    list(APPEND depends "${package_of_${library}} (>= ${newest_${library}})")
  endif()
endforeach()
list(JOIN depends ", " depends)
set(CPACK_DEBIAN_BOX_PACKAGE_DEPENDS "${depends}, ${CPACK_VELTRANE_EXTRA_DEPENDS}")
