# Run by `cmake --install` (data/CMakeLists.txt includes it through
# install(CODE)): writes the files whose text names the install's own
# folders. Those are known only now: `cmake --install --prefix P` chooses
# P after configure, and a menu entry that names the configure-time prefix
# does not start. The templates come from configure time with all else
# filled in, and with @TWISTVIEW_ENTRY_EXEC@, @TWISTVIEW_ENTRY_PATH@,
# @TWISTVIEW_MAN_DATA_DIR@ and @TWISTVIEW_MAN_DOC_DIR@ left for here.
#
# In: CMAKE_INSTALL_PREFIX (this install's) and TWISTVIEW_INSTALL_BINDIR,
# _DATADIR, _MANDIR and _DOCDIR (GNUInstallDirs' folders, relative to the
# prefix unless absolute). DESTDIR, where set, is the staging root in front
# of every path written, as with install(FILES); the files name the paths
# without it.

# A relative --prefix is taken from the folder cmake --install runs in, as
# file(INSTALL) takes it; the files must name the absolute one.
get_filename_component(twistview_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

function(twistview_full_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${twistview_prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

twistview_full_dir("${TWISTVIEW_INSTALL_BINDIR}" twistview_bin_dir)
twistview_full_dir("${TWISTVIEW_INSTALL_DATADIR}" twistview_data_dir)
twistview_full_dir("${TWISTVIEW_INSTALL_DOCDIR}" twistview_doc_dir)
set(TWISTVIEW_DATA_DIR "${twistview_data_dir}/twistview")

# As the desktop entry's strings take them: a backslash is doubled.
string(REPLACE "\\" "\\\\" TWISTVIEW_ENTRY_PATH "${TWISTVIEW_DATA_DIR}")
# Exec= is a command line: the program in double quotes where its path has
# a character the line would read otherwise, with ", `, $ and \ escaped
# inside them, then the string's own escape of the backslash; % is a field
# code's sign, so a literal one is doubled.
set(exec "${twistview_bin_dir}/twistview")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" TWISTVIEW_ENTRY_EXEC "${exec}")
# roff reads a backslash as an escape.
string(REPLACE "\\" "\\e" TWISTVIEW_MAN_DATA_DIR "${TWISTVIEW_DATA_DIR}")
string(REPLACE "\\" "\\e" TWISTVIEW_MAN_DOC_DIR "${twistview_doc_dir}")

# Writes template to destination/name (an absolute folder) with the
# folders filled in, and adds it to install_manifest.txt.
macro(twistview_install_configured template destination name)
  set(twistview_target "$ENV{DESTDIR}${destination}/${name}")
  if(NOT CMAKE_INSTALL_MESSAGE STREQUAL "NEVER")
    message(STATUS "Installing: ${twistview_target}")
  endif()
  configure_file("${template}" "${twistview_target}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/${name}")
endmacro()
