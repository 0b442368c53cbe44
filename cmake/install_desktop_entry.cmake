# Install step: data/marlune.desktop with Exec naming the installed program by its absolute
# path (the install prefix is known only now), so the browser's "marlune://" links reach it
# without PATH. MARLUNE_DESKTOP_SOURCE is set by the install rule before this runs.
set(program "${CMAKE_INSTALL_PREFIX}/bin/marlune")
if(program MATCHES "[ \t\"'\\\\$`%]")
  message(FATAL_ERROR "the install prefix cannot be named in a desktop entry: ${CMAKE_INSTALL_PREFIX}")
endif()
file(READ "${MARLUNE_DESKTOP_SOURCE}" entry)
string(REPLACE "Exec=marlune " "Exec=${program} " entry "${entry}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/marlune.desktop")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${entry}")
# The desktop finds an entry's MimeType lines through the folder's cache: without it the entry is
# not the scheme's default. A package build (DESTDIR) leaves that to the package's triggers.
find_program(update_desktop_database update-desktop-database)
if(update_desktop_database AND "$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND "${update_desktop_database}" "${CMAKE_INSTALL_PREFIX}/share/applications")
endif()
