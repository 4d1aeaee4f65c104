// The card prompts: plain line prompts with local checks. The card number and
// the CVC are read without echo on a terminal and then shown masked on the
// prompt's line, so neither stays on the screen as typed. A prompt with a
// check repeats until the answer passes; the end of standard input stops the
// collection instead of asking again forever.

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "cmd/billing/billing.h"
#include "lib/strutil/strutil.h"
#include "pkg/tui/terminal.h"

namespace nimbrel::billing {
namespace {

constexpr std::string_view kInputEnded =
    "standard input ended before the payment details were complete; no payment method was added";

// Reads a decimal integer that is the whole text (an optional sign, digits).
std::optional<long long> wholeInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

class Prompter {
 public:
  explicit Prompter(iostreams::IOStreams& io) : io_(io) {}

  // A visible answer, trimmed; nullopt at the end of input.
  std::optional<std::string> ask(std::string_view prompt) {
    io_.Out << prompt << std::flush;
    std::string line;
    if (!std::getline(io_.In, line)) return endOfInput();
    // A terminal echoed the Enter; from a pipe the prompt's line is ended here.
    if (!io_.InTTY) io_.Out << "\n" << std::flush;
    return std::string(strutil::TrimSpace(line));
  }

  // A secret answer, trimmed, read without echo on a terminal. The Enter was
  // not echoed either: the caller ends the line (shown() or rejected()).
  std::optional<std::string> askHidden(std::string_view prompt) {
    auto line = tui::ReadHiddenLine(io_, prompt);
    if (!line) return endOfInput();
    return std::string(strutil::TrimSpace(*line));
  }

  // After an accepted secret: the prompt's line shows the masked answer. On a
  // terminal the line is rewritten in place (cursor up, erase, prompt again).
  void shown(std::string_view prompt, std::string_view masked) {
    if (io_.OutTTY && !iostreams::DumbTerminal())
      io_.Out << "\n" << fmt::format("\33[1A\33[K{}{}\n", prompt, masked);
    else
      io_.Out << masked << "\n";
    io_.Out << std::flush;
  }

  // After a rejected secret: end its line, then the correction.
  void rejectedHidden(std::string_view correction) { io_.Out << "\n" << correction << "\n" << std::flush; }
  void rejected(std::string_view correction) { io_.Out << correction << "\n" << std::flush; }

 private:
  static std::nullopt_t endOfInput() { return std::nullopt; }
  iostreams::IOStreams& io_;
};

}  // namespace

bool IsValidCardNumber(std::string_view number) {
  static const RE2 kCard(R"(^\d{13,19}$)");
  return RE2::FullMatch(number, kCard);
}

bool IsValidExpiry(std::string_view month, std::string_view year, int currentYear) {
  auto m = wholeInteger(month);
  auto y = wholeInteger(year);
  return m && *m >= 1 && *m <= 12 && y && *y >= currentYear;
}

bool IsValidCVC(std::string_view cvc) {
  static const RE2 kCVC(R"(^\d{3,4}$)");
  return RE2::FullMatch(cvc, kCVC);
}

bool IsValidEmail(std::string_view email) {
  static const RE2 kEmail(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  return RE2::FullMatch(email, kEmail);
}

std::string MaskCardNumber(std::string_view number) {
  if (number.size() <= 8) return std::string(number.size(), '*');
  return std::string(number.substr(0, 4)) + std::string(number.size() - 8, '*') +
         std::string(number.substr(number.size() - 4));
}

Result<PaymentMethodRequest> CollectPaymentInfo(iostreams::IOStreams& io, int currentYear) {
  Prompter p(io);
  PaymentMethodRequest req;

  constexpr std::string_view kCardPrompt = "Enter your credit card number: ";
  for (;;) {
    auto number = p.askHidden(kCardPrompt);
    if (!number) return Fail(std::string(kInputEnded));
    if (IsValidCardNumber(*number)) {
      p.shown(kCardPrompt, MaskCardNumber(*number));
      req.CardNumber = std::move(*number);
      break;
    }
    p.rejectedHidden("Invalid card number. It must be 13-19 digits long.");
  }

  for (;;) {
    auto month = p.ask("Enter expiration month (MM): ");
    if (!month) return Fail(std::string(kInputEnded));
    auto year = p.ask("Enter expiration year (YYYY): ");
    if (!year) return Fail(std::string(kInputEnded));
    if (IsValidExpiry(*month, *year, currentYear)) {
      req.ExpMonth = std::move(*month);
      req.ExpYear = std::move(*year);
      break;
    }
    p.rejected("Invalid expiration date. Ensure the month is 1-12 and the year is not in the past.");
  }

  constexpr std::string_view kCVCPrompt = "Enter CVC: ";
  for (;;) {
    auto cvc = p.askHidden(kCVCPrompt);
    if (!cvc) return Fail(std::string(kInputEnded));
    if (IsValidCVC(*cvc)) {
      p.shown(kCVCPrompt, std::string(cvc->size(), '*'));
      req.CVC = std::move(*cvc);
      break;
    }
    p.rejectedHidden("Invalid CVC. It must be 3 or 4 digits.");
  }

  auto name = p.ask("Enter name on card: ");
  if (!name) return Fail(std::string(kInputEnded));
  req.Name = std::move(*name);

  for (;;) {
    auto email = p.ask("Enter email: ");
    if (!email) return Fail(std::string(kInputEnded));
    if (IsValidEmail(*email)) {
      req.Email = std::move(*email);
      break;
    }
    p.rejected("Invalid email format. Please enter a valid email address.");
  }

  io.Out << "Payment details collected successfully!\n" << std::flush;
  return req;
}

}  // namespace nimbrel::billing
