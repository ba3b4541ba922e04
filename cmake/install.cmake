# `cmake --install <build> --prefix P` (DESTDIR honoured): the programs as the installed system
# finds them. The service and the desktop program share one folder, ZIVO_INSTALL_DIR below the
# prefix, as each looks for the other beside itself (zivo-svc admits "Zivo" beside it; Zivo repairs
# the service through "zivo-svc" beside it); Zivo's application, its assets and its fonts
# configuration go to data/ there, where it loads them. The desktop entry starts that Zivo.
#
# What only root may do on the machine it runs on is `zivo-svc install`, afterwards: it writes
# and enables the service's unit (and the firewall unit run at boot) naming the zivo-svc it was run
# as, makes the group zivo-app and makes Zivo set-group-id to it. The install lays out no unit of
# its own, which that step would meet as "already exists" and `zivo-svc remove` would leave behind,
# and sets no set-group-id bit, which before the group exists would be one of root's group.
set(ZIVO_INSTALL_DIR "lib/zivo" CACHE STRING
    "Below the install prefix: the folder of zivo-svc, Zivo and Zivo's data")

install(TARGETS zivo-svc Zivo RUNTIME DESTINATION ${ZIVO_INSTALL_DIR})
install(TARGETS zivo_app_module LIBRARY DESTINATION ${ZIVO_INSTALL_DIR}/data)
install(FILES ${CMAKE_BINARY_DIR}/bin/data/fonts.conf DESTINATION ${ZIVO_INSTALL_DIR}/data)
install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/data/app_assets DESTINATION ${ZIVO_INSTALL_DIR}/data)

# The entry names the installed program by its full path, under the prefix given to the install
# (DESTDIR is where the tree is staged, not where it runs).
string(CONFIGURE [[
  set(zivo_exe "${CMAKE_INSTALL_PREFIX}/@ZIVO_INSTALL_DIR@/Zivo")
  set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/zivo.desktop")
  message(STATUS "Installing: ${entry}")
  file(WRITE "${entry}" "[Desktop Entry]
Type=Application
Name=Zivo VPN
Comment=Zivo VPN
Exec=\"${zivo_exe}\"
Terminal=false
Categories=Network;
")
]] zivo_entry_code @ONLY)
install(CODE "${zivo_entry_code}")
