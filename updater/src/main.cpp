// The updater program: start-up, the message loop and shut-down. With TAM_UPDATER_SCRIPT set it runs
// unattended: the named file's lines are the user's actions and answers, and what the user would
// see (message boxes, shell opens, pages reached) is printed on standard output.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/device.h"
#include "lang/lang.h"
#include "logging/logging.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "update.h"

using namespace updater;

namespace {

// Keeps each transcript record on one line of plain ASCII: a newline becomes a backslash and an n,
// and a character from 0x80 up becomes a question mark, so "é", a newline and "b" come out as
// ?\nb.
std::string narrow(const std::wstring &w) {
  std::string s;
  for (wchar_t c : w) {
    if (c == L'\n')
      s += "\\n";
    else
      s += c < 0x80 ? char(c) : '?';
  }
  return s;
}

// Prints what an unattended run shows.
class Transcript : public winui::Observer {
 public:
  void messageBoxShown(const winui::MessageBoxRecord &r) override {
    std::printf("box\t%u\t%s\t%s\n", r.type, narrow(r.title).c_str(), narrow(r.text).c_str());
    // Flushed after every record, because piped output is otherwise buffered and a program reading
    // along would see the line late.
    std::fflush(stdout);
  }
  void shellOpened(const std::wstring &path) override {
    std::printf("shell\t%s\n", narrow(path).c_str());
    std::fflush(stdout);
  }
};

// Returns null, with a different log line, when the file can't be opened or can't be parsed.
// Otherwise the caller owns the value and frees it with jsonValueFree.
JSONValue *propertiesLoad(const wchar_t *path) {
  FILE *file = pfopen(path, "rb");
  if (!file) {
    LOG_ERROR("Failed to open properties file");
    return nullptr;
  }
  JSONValue *value = jsonValueParseFile(file, nullptr);
  std::fclose(file);
  if (!value) LOG_ERROR("Failed to parse JSON data");
  return value;
}

// Shows the error box and returns 1, which main uses as its exit code.
int startupFailure(const wchar_t *text) {
  winui::MessageBoxW(nullptr, text, L"Error", winui::MB_OK | winui::MB_ICONERROR);
  return 1;
}

// The unattended script.
class Script {
 public:
  Script(Screen *screen, std::vector<std::string> lines) : screen_(screen), lines_(std::move(lines)) {}
  // The lines run on their own thread because the main thread is busy in the screen's message
  // loop.
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Returns once the script thread has ended. It also works when start was never called, since the
  // thread is then not joinable.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Polls up to 3000 times with 20 ms between polls, so it gives up after about a minute, or at
  // the next poll once stop is called.
  bool waitFor(const std::function<bool()> &done) {
    for (int i = 0; i < 3000 && !stop_; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Null when the id is unknown or belongs to a control that isn't a Page.
  Page *page(int id) { return dynamic_cast<Page *>(screen_->FindChild(id, false)); }
  void run() {
    for (const std::string &line : lines_) {
      if (stop_) return;
      std::istringstream in(line);
      std::string verb, arg;
      in >> verb;
      // The argument is the rest of the line, inner spaces included: "mark my file.txt" gives the
      // verb "mark" and the argument "my file.txt".
      std::getline(in >> std::ws, arg);
      if (verb.empty() || verb[0] == '#') continue;
      if (verb == "wait-page") {
        Page *p = page(std::stoi(arg));
        // A page counts as reached only when its slide has ended too. An unknown id fails at once,
        // and any failure here closes the screen and drops the remaining lines.
        if (!p || !waitFor([&] { return screen_->current.load() == p && !screen_->sliding; })) {
          std::printf("timeout\t%s\n", arg.c_str());
          std::fflush(stdout);
          screen_->Close(2);
          return;
        }
        std::printf("page\t%s\n", arg.c_str());
        std::fflush(stdout);
      } else if (verb == "click") {
        click(std::stoi(arg));
      } else if (verb == "answer") {
        // Anything but "yes" or "no", even an empty argument, answers OK.
        winui::scriptMessageBoxAnswers({arg == "no" ? winui::IDNO : arg == "yes" ? winui::IDYES : winui::IDOK});
      } else if (verb == "shell") {
        winui::scriptShellResults({std::stoi(arg)});
      } else if (verb == "mark") {
        std::ofstream(arg) << "1";
      } else if (verb == "wait-file") {
        // The result is ignored: if the file never appears, the script goes on after the timeout.
        waitFor([&] { return std::ifstream(arg).good(); });
      } else if (verb == "render") {
        winui::savePng(winui::renderWindow(screen_->window), arg);
      } else if (verb == "render-box") {
        std::vector<winui::MessageBoxRecord> boxes = winui::messageBoxes();
        if (!boxes.empty()) winui::savePng(winui::renderMessageBox(boxes.back()), arg);
      } else if (verb == "text") {
        Page *p = screen_->current.load();
        Control *c = p ? p->FindChild(std::stoi(arg), true) : nullptr;
        std::printf("text\t%s\t%s\n", arg.c_str(), c ? narrow(c->GetText()).c_str() : "");
        std::fflush(stdout);
      } else if (verb == "fit") {
        fit();
      } else if (verb == "close") {
        screen_->Close(std::stoi(arg));
      }
    }
  }
  // Prints "clipped" with the window's id for every text of the current page that does not fit
  // its window, by the window layer's metrics, or a window that reaches out of the page.
  void fit() {
    Page *p = screen_->current.load();
    if (!p) return;
    winui::RECT page = winui::GetClientRect(p->window);
    for (winui::HWND w : winui::GetChildren(p->window)) {
      if (!winui::IsWindowVisible(w)) continue;
      winui::RECT r = winui::GetWindowRect(w);
      std::wstring cls = winui::GetClassNameW(w), text = winui::GetWindowTextW(w);
      bool fits = r.left >= 0 && r.top >= 0 && r.right <= page.right && r.bottom <= page.bottom;
      if (cls == L"infopanel_class") {
        // The panel's text starts to the right of its icon, so the icon's width and a gap are
        // taken off the room for text.
        int left = look().scaled(winui::GetSmallIconSize()) + look().scaled(4);
        winui::RECT t{left, 0, r.width(), r.height()};
        // DT_CALCRECT draws nothing: it returns the wrapped height and moves t.right to the widest
        // line, which exposes a single word too long to wrap.
        int height =
            winui::DrawTextW(nullptr, winui::GetWindowFont(w), text, &t, 0, winui::DT_WORDBREAK | winui::DT_CALCRECT);
        fits = fits && height <= r.height() && t.right <= r.width();
      } else if (!text.empty()) {
        winui::SIZE e = winui::GetTextExtentPoint(winui::GetWindowFont(w), text);
        fits = fits && e.cx <= r.width() && e.cy <= r.height();
      }
      std::printf("%s\t%ld\n", fits ? "fits" : "clipped", long(winui::GetDlgCtrlID(w)));
    }
    std::fflush(stdout);
  }
  void click(int id) {
    Page *p = screen_->current.load();
    // Without a page the iterator is only a placeholder, so the next test must check p before it
    // compares the iterator.
    auto it = p ? p->ids.find(id) : decltype(p->ids.end()){};
    if (!p || it == p->ids.end() || !it->second->window || !winui::IsWindowEnabled(it->second->window)) {
      std::printf("refused\t%d\n", id);
      std::fflush(stdout);
      return;
    }
    // Sends the page what a button press would: the control id with a zero notification code, and
    // the control's window.
    winui::SendMessageW(p->window, winui::WM_COMMAND, winui::WPARAM(id), winui::LPARAM(it->second->window));
  }

  Screen *screen_;
  std::vector<std::string> lines_;
  std::thread thread_;
  // Atomic because the main thread sets it while the script thread reads it.
  std::atomic<bool> stop_{false};
};

}  // namespace

int main() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  Transcript transcript;
  const char *scriptPath = std::getenv("TAM_UPDATER_SCRIPT");
  std::vector<std::string> script;
  if (scriptPath && *scriptPath) {
    // Set before the start-up steps, so that their error boxes reach the transcript too.
    winui::setObserver(&transcript);
    std::ifstream in(scriptPath);
    for (std::string line; std::getline(in, line);) script.push_back(line);
  }

  // Makes the program's own folder the working directory, as the relative names below depend on
  // it: for /opt/app/updater it is /opt/app.
  if (wchar_t *self = pidToPath(0)) {
    std::wstring folder(self);
    pathFree(self);
    folder = folder.substr(0, folder.rfind(L'/'));
    pchdir(folder.c_str());
  }
  loggingInitialize(L"Quelm", L"LogFile.txt", "\n--------------------------------\nLogging started at %s");
  if (loggingLogLevel > 0) {
    wchar_t *logs = pathCreate(loggingGetDirectory(), L"Quelm", nullptr);
    if (logs) winui::ShellExecuteOpenW(nullptr, logs);
    pathFree(logs);
  }
  langInitialize(L".");
  langSelectCurrent();

  int code = 1;
  JSONValue *properties = propertiesLoad(L"session.properties");
  // Each step runs only if the one before succeeded, so a null screenTemplate stands for a failure
  // in any of them.
  Map *callbacks = properties ? callbackMap() : nullptr;
  JSONValue *screenTemplate = callbacks ? uiLoadScreen(L"updater.ui", callbacks, properties) : nullptr;
  JSONValue *theme = nullptr;
  Screen *screen = nullptr;
  UpdateContext context;
  if (!screenTemplate) {
    code = startupFailure(kDamaged);
  } else {
    if (pathIsFile(L"theme.json")) theme = loadFile(L"theme.json", nullptr);
    applyTheme(theme);
    screen = uiConstruct(screenTemplate, &context);
    if (!screen) code = startupFailure(kTampered);
  }
  if (screen) {
    // Filled in before the session starts, because deviceEvent is handed this context.
    context.screen = screen;
    deviceVTableDriversLoad();
    context.session = deviceStartSession(nullptr, deviceEvent, &context);
    screen->Show(1);
    Script runner(screen, script);
    if (!script.empty()) runner.start();
    code = screen->run();
    // The script thread uses the screen, so it must end before Destroy.
    runner.stop();
    // A worker still writing finishes first, through the session and with its window calls served.
    for (winui::MSG msg; context.working; threadSleep(10))
      while (winui::PeekMessageW(&msg))
        if (msg.message != winui::WM_QUIT) winui::DispatchMessageW(msg);
    deviceStopSession(context.session);
    deviceVTableDriversFree();
    screen->Destroy();
    {
      std::lock_guard<std::mutex> hold(context.imageLock);
      context.image.clear();
    }
  }
  // Counted after Destroy, so windows left behind show up in the number.
  if (!script.empty()) std::printf("windows\t%zu\n", winui::windowCount());
  jsonValueFree(theme);
  jsonValueFree(screenTemplate);
  jsonValueFree(properties);
  if (callbacks) mapRelease(callbacks, nullptr);
  langFinalize();
  // The observer is a local of main and must be detached before it goes out of scope.
  winui::setObserver(nullptr);
  return code;
}
