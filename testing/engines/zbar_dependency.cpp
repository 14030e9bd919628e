// The dependent DLL of the ZBar stand-in that lacks it in its folder.
extern "C" __declspec(dllexport) int ZbarDependencyPresent() { return 1; }
