# Read by ctest after the test programs' discovered cases: a case that listens on the
# program's default port (17582) takes the lock of the whole programs, which listen there
# too; beside one of them it would find the port taken and skip.
set_tests_properties(ConnectCommandTest.AddsTheDefaultPort PROPERTIES RESOURCE_LOCK tavo_whole_program)
