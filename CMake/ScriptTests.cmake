# The set-up and test scripts, each checked by a Tests/Scripts/*Tests.sh with stand-ins for the
# programs it calls. Registered in the Windows build only, so that make test runs each once.
file(GLOB velto_script_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/Scripts/*Tests.sh)
foreach(script IN LISTS velto_script_tests)
  get_filename_component(script_name ${script} NAME_WE)
  add_test(NAME Scripts${script_name} COMMAND bash ${script})
  # 77: the script cannot run on this machine (SetupTests needs root).
  set_tests_properties(Scripts${script_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()
