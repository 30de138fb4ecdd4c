# The Debian package's version against the project's. The first entry of
# debian/changelog must be this version, bare or with what an archive adds
# to it on its own: a revision (1.0.0-1), a binNMU (+b1), an NMU (+nmu1),
# a stable update (+deb13u1), a backport (~bpo12+1), an epoch (1:). A
# different upstream version stops the build, a pre-release (~rc1) or a
# snapshot (+git...) of this one too.
#   cmake -DCHANGELOG=... -DVERSION=1.0.0 [-DDATE=ON] -P changelog.cmake
# checks one file, and with DATE says the release's day.

# What an archive adds after the upstream version: a revision, one of NMU,
# stable update or backport, a binNMU.
set(vorbel_archive "(-[0-9]+(\\.[0-9]+)?)?(\\+nmu[0-9]+|\\+deb[0-9]+u[0-9]+|~bpo[0-9]+\\+[0-9]+)?(\\+b[0-9]+)?")

function(vorbel_check_changelog changelog version)
  file(STRINGS ${changelog} first LIMIT_COUNT 1)
  string(REPLACE "." "\\." upstream "${version}")
  if(NOT first MATCHES "^vorbel \\(([0-9]+:)?${upstream}${vorbel_archive}\\) ")
    message(FATAL_ERROR "${changelog} begins \"${first}\", not version ${version} of "
                        "project() or a Debian revision of it: make the two agree")
  endif()
endfunction()

# The day of the release VERSION, as the oldest entry of debian/changelog
# for that upstream version dates it, in its own zone: what an archive
# adds on top (a binNMU, a stable update) is the same release, made on a
# later day; a pre-release (~rc1) or a snapshot (+git...) of it is not
# the release. Empty when no entry is for it.
function(vorbel_release_date changelog version out)
  file(STRINGS ${changelog} lines REGEX "^(vorbel \\(| -- )")
  string(REPLACE "." "\\." upstream "${version}")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(ours FALSE)
  set(day "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^vorbel \\(([0-9]+:)?([^)]*)\\)")
      string(REGEX MATCH "^${upstream}${vorbel_archive}$" ours "${CMAKE_MATCH_2}")
    elseif(ours AND line MATCHES ">  [A-Za-z]+, ([0-9]+) ([A-Za-z]+) ([0-9]+) ")
      list(FIND months ${CMAKE_MATCH_2} month)
      math(EXPR month "${month} + 1")
      set(d ${CMAKE_MATCH_1})
      set(y ${CMAKE_MATCH_3})
      foreach(n month d)
        string(LENGTH "${${n}}" length)
        if(length EQUAL 1)
          set(${n} "0${${n}}")
        endif()
      endforeach()
      set(day "${y}-${month}-${d}")
    endif()
  endforeach()
  set(${out} "${day}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vorbel_check_changelog(${CHANGELOG} ${VERSION})
  if(DATE)
    vorbel_release_date(${CHANGELOG} ${VERSION} day)
    message("release date: ${day}")
  endif()
endif()
