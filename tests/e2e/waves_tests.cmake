# Waves and topology copies on real trees, from e2e_waves_front and e2e_back.

add_executable(e2e_waves_front e2e_waves_front.cpp)
target_link_libraries(e2e_waves_front PRIVATE tavlo tavlo_internal)
set(waves_front $<TARGET_FILE:e2e_waves_front>)

# After start-up every back-end's copy holds each internal process's port.
foreach(shape default three_level)
  tavlo_e2e_test(NAME e2e_waves_ports_${shape}
    COMMAND ${waves_front} ports ${topologies}/${shape}.top ${back} ENV ${commnode})
endforeach()

# A back-end that joins a running tree, and the copies after the updates.
tavlo_e2e_test(NAME e2e_waves_join
  COMMAND ${waves_front} join ${topologies}/default.top ${back} ENV ${commnode})

# Synchronization on a three-level tree, with back-ends that hold their
# answers (e2e_silent.h).
tavlo_e2e_test(NAME e2e_waves_wait_for_all
  COMMAND ${waves_front} wait_for_all ${topologies}/three_level.top ${back}
  ENV ${commnode} "E2E_SILENT_RANKS=5")
tavlo_e2e_test(NAME e2e_waves_time_out
  COMMAND ${waves_front} time_out ${topologies}/three_level.top ${back}
  ENV ${commnode} "E2E_SILENT_RANKS=0 7")
tavlo_e2e_test(NAME e2e_waves_dont_wait
  COMMAND ${waves_front} dont_wait ${topologies}/three_level.top ${back} ENV ${commnode})
