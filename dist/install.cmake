# Install-time part of the install rules (see CMakeLists.txt): the paths below follow the
# prefix of this installation, then the files that name them are written.

# Directories as they are on the device (file(INSTALL) puts DESTDIR in front by itself).
function(tessaro_abs out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# As GNUInstallDirs: /etc for the prefix /usr (and /), <prefix>/etc otherwise.
if(IS_ABSOLUTE "${TESSARO_CONF_SYSCONFDIR}")
  set(TESSARO_SYSCONFDIR "${TESSARO_CONF_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(TESSARO_SYSCONFDIR "/${TESSARO_CONF_SYSCONFDIR}")
else()
  tessaro_abs(TESSARO_SYSCONFDIR "${TESSARO_CONF_SYSCONFDIR}")
endif()
tessaro_abs(TESSARO_SBINDIR "${TESSARO_CONF_SBINDIR}")
# The files written below differ by prefix; installations into different places that run at
# the same time must not write over each other's copies.
string(MD5 tree "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(TESSARO_WORK_DIR "${TESSARO_WORK_DIR}/${tree}")
if(TESSARO_CONF_UNITDIR)
  set(TESSARO_UNITDIR "${TESSARO_CONF_UNITDIR}")
else()
  tessaro_abs(TESSARO_UNITDIR "lib/systemd/system")
endif()

# Sample configuration: installed only where no file of that name exists yet, so that an
# update never replaces the device's own settings.
foreach(sample tessaro.conf ubx.txt)
  set(target "$ENV{DESTDIR}${TESSARO_SYSCONFDIR}/${sample}")
  if(EXISTS "${target}")
    message(STATUS "Keeping existing: ${target}")
  else()
    file(INSTALL DESTINATION "${TESSARO_SYSCONFDIR}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${TESSARO_SOURCE_DIR}/etc/${sample}")
  endif()
endforeach()

# Service units: systemd starts sentrad first, busvard and quarn after it.
foreach(unit sentrad busvard quarn)
  configure_file("${TESSARO_DIST_DIR}/systemd/${unit}.service.in"
                 "${TESSARO_WORK_DIR}/systemd/${unit}.service" @ONLY)
  file(INSTALL DESTINATION "${TESSARO_UNITDIR}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${TESSARO_WORK_DIR}/systemd/${unit}.service")
endforeach()

# Init scripts for a device without systemd: one template, three programs.
#   ORDER: position in a BusyBox rcS (S50sentrad, S60busvard, S60quarn); FORKS: whether the
#   program goes into the background by itself; STOP_SIGNAL: its orderly stop.
function(tessaro_init_script NAME ORDER FORKS STOP_SIGNAL SHOULD_START DESCRIPTION RELOAD)
  configure_file("${TESSARO_DIST_DIR}/init.d/daemon.in" "${TESSARO_WORK_DIR}/init.d/${NAME}" @ONLY)
  file(INSTALL DESTINATION "${TESSARO_SYSCONFDIR}/init.d" TYPE PROGRAM
       FILES "${TESSARO_WORK_DIR}/init.d/${NAME}")
endfunction()
tessaro_init_script(sentrad 50 yes TERM "$network" "tessaro device-control daemon"
  [[pid=$(running_pid) && kill -USR1 "$pid"]])
tessaro_init_script(busvard 60 no HUP sentrad "tessaro vehicle-data bridge"
  [[do_stop; do_start]])
tessaro_init_script(quarn 60 no HUP sentrad "tessaro tracking-server client"
  [[do_stop; do_start]])

file(REMOVE_RECURSE "${TESSARO_WORK_DIR}")
