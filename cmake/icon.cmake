# Writes OUTPUT, a header with the window's icon as _NET_WM_ICON holds
# it: for each of SIZES, its width, its height and its pixels as
# 0xAARRGGBB, row by row: the SVG as rsvg-convert renders it at N x N,
# read through pngtopam (PAM, RGB_ALPHA, MAXVAL 255). The PNGs stay
# beside it as OUTPUT-N.png.
#   cmake -DSVG=... -DSIZES="16;32;48" -DRSVG_CONVERT=... -DPNGTOPAM=...
#         -DOUTPUT=... -P icon.cmake
set(body "")
set(count 0)
foreach(size IN LISTS SIZES)
  set(png ${OUTPUT}-${size}.png)
  set(pam ${OUTPUT}-${size}.pam)
  execute_process(COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${SVG} -o ${png}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PNGTOPAM} -alphapam ${png} OUTPUT_FILE ${pam}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${pam} hex HEX)
  file(REMOVE ${pam})
  # The header ends with "ENDHDR\n".
  string(FIND "${hex}" "454e44484452" at)
  if(at LESS 0)
    message(FATAL_ERROR "pngtopam wrote no PAM file for ${size} x ${size}")
  endif()
  math(EXPR at "${at} + 14")
  string(SUBSTRING "${hex}" ${at} -1 pixels)
  string(LENGTH "${pixels}" length)
  math(EXPR want "${size} * ${size} * 8")
  if(NOT length EQUAL want)
    message(FATAL_ERROR "${size} x ${size}: ${length} hex digits of RGBA, not ${want}")
  endif()
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\1\\2\\3, " argb "${pixels}")
  string(APPEND body "    ${size}, ${size},\n    ${argb}\n")
  math(EXPR count "${count} + 2 + ${size} * ${size}")
endforeach()
file(WRITE ${OUTPUT}
"// Made by cmake/icon.cmake from docs/vorbel.svg.
#pragma once

constexpr int iconlongs = ${count};
static const unsigned long vorbelicon[iconlongs] = {
${body}};
")
