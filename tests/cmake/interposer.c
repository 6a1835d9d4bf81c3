/* Put before liblazyprobe.so.1 with LD_PRELOAD: its probe_second wins. */
int probe_second(void) { return 3; }
