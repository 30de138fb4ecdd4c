# Installation: the program, its man page, desktop entry, icon and
# AppStream metadata. The Debian package (debian/) adds its copyright and changelog.
include(GNUInstallDirs)

# One time stamp for every dated file, so that the same commit always
# gives the same bytes: SOURCE_DATE_EPOCH where the builder sets it, as
# Debian's do, else the time of the last commit.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(VORBEL_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE VORBEL_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE nogit ERROR_QUIET)
  if(nogit OR NOT VORBEL_EPOCH)
    message(WARNING "no SOURCE_DATE_EPOCH and no git history: dating files today")
    string(TIMESTAMP VORBEL_EPOCH "%s" UTC)
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} ${VORBEL_EPOCH})  # string(TIMESTAMP) reads it
# The man page is dated by its release, which a rebuild does not change.
if(EXISTS ${PROJECT_SOURCE_DIR}/debian/changelog)
  vorbel_release_date(${PROJECT_SOURCE_DIR}/debian/changelog ${PROJECT_VERSION} VORBEL_DATE)
endif()
if(NOT VORBEL_DATE)
  string(TIMESTAMP VORBEL_DATE "%Y-%m-%d" UTC)
endif()
configure_file(docs/vorbel.1.in vorbel.1 @ONLY)

install(TARGETS vorbel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install drops what Debian's own strip step drops: the
# compilers' names and versions.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vorbel\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()")
# Debian's policy wants man pages gzip-compressed; -n keeps the name and
# time of the input out of the bytes.
function(vorbel_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${input} > ${output}
    DEPENDS ${input})
endfunction()
vorbel_gzip(${PROJECT_BINARY_DIR}/vorbel.1 vorbel.1.gz)
add_custom_target(docfiles ALL DEPENDS vorbel.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/vorbel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/vorbel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# For software centres, by the archive's catalogue.
install(FILES docs/invalid.packaging.vorbel.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES docs/vorbel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
