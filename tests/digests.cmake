# The run as every build must make it: digests of the target and of the
# survivors after so many generations, the same on every architecture and
# compiler. Under emulation the long run is left out; the short ones
# already pass the first point where a drifting build went astray (1,094).
set(vorbel_target_digest 6a77daa4ad9552d2)
set(vorbel_digests
  0 fbe64cd40a05ad49
  1000 822698a778886016
  5000 d5a4fd78434ac44c)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(vorbel_long_default OFF)
else()
  set(vorbel_long_default ON)
endif()
option(VORBEL_LONG_DIGESTS "Check the digest after 100,000 generations too"
       ${vorbel_long_default})
if(VORBEL_LONG_DIGESTS)
  list(APPEND vorbel_digests 100000 7277ecd33d6e1a41)
endif()
option(VORBEL_MILLION_DIGEST "Check the digest after 1,000,000 generations too" OFF)
if(VORBEL_MILLION_DIGEST)
  list(APPEND vorbel_digests 1000000 d0e3e3d76c63238d)
endif()

while(vorbel_digests)
  list(POP_FRONT vorbel_digests generations digest)
  add_test(NAME digest_after_${generations}_generations
           COMMAND vorbel-digest ${generations})
  set_tests_properties(digest_after_${generations}_generations PROPERTIES
    PASS_REGULAR_EXPRESSION
    "target: ${vorbel_target_digest}\nsurvivors after ${generations} generations: ${digest}\n"
    TIMEOUT 600 LABELS buildd)
endwhile()
