# Runs the page build in UI_DIR, with the node that NODE_SH chooses, and
# copies its output (UI_DIR/build) to PAGE_DIR, replacing what an earlier
# build left there.
#   cmake -DUI_DIR=... -DPAGE_DIR=... -DNODE_SH=.../scripts/node.sh -P build_page.cmake
execute_process(COMMAND bash ${NODE_SH} npm --prefix ${UI_DIR} run build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build (npm --prefix ${UI_DIR} run build) failed: ${rc}")
endif()
if(NOT IS_DIRECTORY ${UI_DIR}/build)
  message(FATAL_ERROR "the page build wrote no ${UI_DIR}/build")
endif()
file(REMOVE_RECURSE ${PAGE_DIR})
file(COPY ${UI_DIR}/build/ DESTINATION ${PAGE_DIR})
