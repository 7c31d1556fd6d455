# Builds the velarin-signal package from BUILD_DIR into WORK and checks it as an operator would get it:
# its files (the page without its tests), its control data, its unit verified by systemd-analyze
# against the package's own tree, and the program's --help run from there.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}\n${err}")
  endif()
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

function(require text what)
  foreach(item ${ARGN})
    string(FIND "${text}" "${item}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what} lacks \"${item}\":\n${text}")
    endif()
  endforeach()
endfunction()

run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK} -D CPACK_COMPONENTS_ALL=signal)
file(GLOB deb ${WORK}/velarin-signal_*.deb)
if(NOT deb)
  message(FATAL_ERROR "cpack made no velarin-signal package:\n${out}")
endif()

run(dpkg-deb --contents ${deb})
set(contents "${out}")
require("${contents}" "the package" ./usr/bin/velarin-signal ./usr/share/velarin-signal/page/index.html
        ./usr/share/velarin-signal/page/app.mjs ./lib/systemd/system/velarin-signal.service
        ./etc/default/velarin-signal)
foreach(never /tests/ .test.mjs velarin-host-loopback)
  string(FIND "${contents}" "${never}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the package holds ${never}:\n${contents}")
  endif()
endforeach()

run(dpkg-deb --field ${deb} Package Depends Section Description)
require("${out}" "the control data" "Package: velarin-signal" "adduser" "libssl3" "Section: net"
        "Description: Velarin Host signaling server")
run(dpkg-deb --control ${deb} ${WORK}/control)
file(READ ${WORK}/control/conffiles conffiles)
require("${conffiles}" "conffiles" /etc/default/velarin-signal)
foreach(script postinst prerm postrm)
  if(NOT EXISTS ${WORK}/control/${script})
    message(FATAL_ERROR "the package has no ${script}")
  endif()
endforeach()

run(dpkg-deb --extract ${deb} ${WORK}/root)
run(${WORK}/root/usr/bin/velarin-signal --help)
require("${out}" "--help" --listen --cert --key --page-dir --metrics-listen --relay-url --relay-secret-file SIGHUP "Exit status")
file(READ ${WORK}/root/etc/default/velarin-signal options)
require("${options}" "the options file" "VELARIN_SIGNAL_OPTIONS=" /usr/share/velarin-signal/page --relay-secret-file)
file(READ ${WORK}/root/lib/systemd/system/velarin-signal.service unit)
require("${unit}" "the unit" "User=velarin-signal" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes"
        "Restart=on-failure" "EnvironmentFile=/etc/default/velarin-signal" "ExecReload=/bin/kill -HUP $MAINPID")
# Strict: any warning about the unit (unknown keys, a missing program) fails the check. The package's tree
# stands in for an installed system, with the system's own units (the targets the unit is ordered after)
# and the kill its reload runs, never replacing the package's files.
run(cp -an /lib/systemd/system/. ${WORK}/root/lib/systemd/system/)
file(MAKE_DIRECTORY ${WORK}/root/bin)
run(cp -n /bin/kill ${WORK}/root/bin/kill)
run(${SYSTEMD_ANALYZE} verify --root=${WORK}/root /lib/systemd/system/velarin-signal.service)
if(NOT "${out}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify says:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
