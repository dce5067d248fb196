# The tests' labels, from their names, for runs of a part of the suite:
#   unit    no window: the endpoint, the lookups, the server program, checks
#           of the files that are installed
#   window  the windows on Qt's offscreen platform
#   bed     the two-host bed of network namespaces (root)
#   e2e     the real program on a virtual display (tst_e2e_bed is bed too)
#   bench   the benchmarks' short runs
# ctest -L window runs one part; the everyday test preset leaves out bed and
# bench. Each folder that adds tests calls this at its end:
#   cmake_language(DEFER CALL udp_peers_label_tests)
function(udp_peers_label_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set(labels)
    if(test MATCHES "^bench_")
      list(APPEND labels bench)
    endif()
    if(test MATCHES "_bed$" OR test STREQUAL "tst_twohost")
      list(APPEND labels bed)
    endif()
    if(test MATCHES "^tst_e2e")
      list(APPEND labels e2e)
    elseif(test MATCHES "^tst_(windows|server|startup|compose|bytesview)" AND NOT test MATCHES "_bed$")
      list(APPEND labels window)
    endif()
    if(NOT labels)
      list(APPEND labels unit)
    endif()
    set_property(TEST ${test} PROPERTY LABELS ${labels})
  endforeach()
endfunction()
