# The Set Owner dialog and its run (src/SetOwner*): a static, position-
# independent library the plug-in links, and its tests. Included by this
# folder's CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(GVSetOwner STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/SetOwnerDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SetOwnerProgress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SetOwnerThread.cpp)
set_target_properties(GVSetOwner PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(GVSetOwner PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
# shellext::GetServerForPath comes from the Quota page's look-up library.
target_link_libraries(GVSetOwner PUBLIC GVOwnerChanger GVQuotaLookup GVConsoleCore gvui gvwin32 gvnt Qt6::Widgets)

gv_add_gtest(NAME setowner_system_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_setowner_system.cpp
  LIBS GVSetOwner gv_machine_fixture gvfilter_headers gvwin32 gvnt
  LABELS shellext system
  TIMEOUT 600)
target_link_libraries(setowner_system_tests PRIVATE gvshell ${CMAKE_DL_LIBS})
target_include_directories(setowner_system_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/system/filter
  ${CMAKE_CURRENT_LIST_DIR}/tests)
add_dependencies(setowner_system_tests gvmachine GvFilter GVSHEXTS)

gv_add_qtest(NAME setowner_qtest_dialog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_setowner_dialog.cpp
  LIBS GVSetOwner gvmachinecmd gv_testkit gvwin32 gvnt
  LABELS shellext)
target_include_directories(setowner_qtest_dialog PRIVATE ${PROJECT_SOURCE_DIR}/tools/testkit)
