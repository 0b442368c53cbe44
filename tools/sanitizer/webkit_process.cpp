// Linked, in the sanitizer build only, into the programs that load WebKit (the program and the
// shell's test host and test). AddressSanitizer and UndefinedBehaviorSanitizer run in them;
// LeakSanitizer does not: JavaScriptCore keeps pointers to its malloc blocks in memory of its
// own allocator, which LeakSanitizer never scans, so live blocks read as leaks, and the stacks
// of the desktop libraries' allocations end inside them (Debian builds them without frame
// pointers), so a library's one-time allocation cannot be told from one of ours. Frames never
// move to AddressSanitizer's side stacks either: JavaScriptCore's collector finds live values
// by scanning the thread's own stack. ASAN_OPTIONS in the environment still decides over this.

extern "C" const char* __asan_default_options() { return "detect_leaks=0:detect_stack_use_after_return=0"; }
