/*
 * Records what the panel is told, with one Events list shared by several calls so that a test can
 * check their order, and answers questions from values set beforehand.
 */
#include "platform/sim/sim_view.h"

namespace orbelune {

void SimView::ShowMessage(const std::string& text) {
  Messages.push_back(text);
  Events.push_back("message: " + text);
}

void SimView::SetPanelVisible(bool visible) {
  Visible = visible;
  Events.push_back(visible ? "show" : "hide");
}

void SimView::StopTimer() {
  TimerRunning = false;
  Events.push_back("stop timer");
}

bool SimView::AskOkCancel(const std::string& caption, const std::string& text) {
  Dialogs.push_back(caption + "|" + text);
  Events.push_back("dialog: " + caption);
  if (DialogAnswers.empty()) return true;
  const bool answer = DialogAnswers.front();
  DialogAnswers.pop_front();
  return answer;
}

bool SimView::PrepareUnmount() {
  if (UnmountRefusal.empty()) return true;
  // Shown through ShowMessage, so the refusal lands in both Messages and Events.
  ShowMessage(UnmountRefusal);
  return false;
}

void SimView::QuitEventLoop(int exitCode) {
  QuitCode = exitCode;
  Events.push_back("quit");
}

}  // namespace orbelune
