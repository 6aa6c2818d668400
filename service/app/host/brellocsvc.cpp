// The service host launcher: no arguments run the service, "/d" the console mode, anything
// else the command line. Everything happens in the service library.
extern "C" int DllWinMain(int argc, char** argv);

int main(int argc, char** argv) {
    return DllWinMain(argc, argv);
}
