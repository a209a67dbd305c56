// The floor of the hook benchmark: a process that starts and ends.
int main() { return 0; }
