// The imaging component's GUIDs for the test's own decoder.
#include <initguid.h>
#include <wincodec.h>
