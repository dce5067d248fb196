# The tests' labels, for runs of a part of the suite:
#   unit    no window: the endpoint, the lookups, the server program, checks
#           of the files that are installed
#   window  the windows on Qt's offscreen platform
#   bed     the two-host bed of network namespaces (root)
#   e2e     the real program on a virtual display (tst_e2e_bed is bed too)
#   bench   the benchmarks' short runs
# ctest -L window runs one part; the everyday test preset leaves out bed and
# bench. Each test is given its labels where it is added (tests/ passes them
# to its functions); a folder whose tests are all of one kind says so with
#   cmake_language(DEFER CALL udp_peers_label_folder <label>)
# and tests/ checks that each of its tests has one:
#   cmake_language(DEFER CALL udp_peers_check_labels)

# Labels every test of the calling folder that has none yet.
function(udp_peers_label_folder label)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_property(labels TEST ${test} PROPERTY LABELS)
    if(NOT labels)
      set_property(TEST ${test} PROPERTY LABELS ${label})
    endif()
  endforeach()
endfunction()

# Fails where a test of the calling folder has no label.
function(udp_peers_check_labels)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_property(labels TEST ${test} PROPERTY LABELS)
    if(NOT labels)
      message(FATAL_ERROR "The test ${test} has no label (cmake/test-labels.cmake)")
    endif()
  endforeach()
endfunction()
