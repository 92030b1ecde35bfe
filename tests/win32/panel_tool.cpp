// A helper for scripts that look at the running program: `rect` waits for
// the panel and prints its window rectangle on the screen and its client
// size, in real pixels ("x y width height client_width client_height");
// `exit` presses its exit button. Exit code 1 when no panel shows.
#include <windows.h>

#include <cstdio>
#include <string>

#include "programs/windows/panel_layout.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "rect";
  // Real pixels, whatever the scale: no coordinates scaled for this tool.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HWND panel = nullptr;
  for (int i = 0; i < 600; ++i) {
    panel = FindWindowA(orbelune::kPanelClassName, orbelune::kPanelCaption);
    if (panel != nullptr && IsWindowVisible(panel)) break;
    Sleep(100);
  }
  if (panel == nullptr) return 1;
  if (mode == "exit") {
    const int id = static_cast<int>(orbelune::PanelControl::kButtonExit);
    PostMessageA(panel, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(panel, id)));
    return 0;
  }
  RECT r;
  GetWindowRect(panel, &r);
  RECT client;
  GetClientRect(panel, &client);
  std::printf("%ld %ld %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top,
              client.right, client.bottom);
  return 0;
}
