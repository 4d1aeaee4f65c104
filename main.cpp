// Start-up and exit status only; everything else lives in cmd/ and pkg/.
int main() { return 0; }
