/*
 * Builds errors as shared details behind an Error handle: either a plain text, or a text with the
 * causes it wraps. Is searches an error and its causes through detail::Walk.
 */
#include <tavrin/base/error.h>

namespace tavrin::base {
namespace {

class TextError final : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string_view Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorDetail {
 public:
  WrapError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string_view Text() const override { return text_; }
  std::span<const Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Wrap(std::string text, std::vector<Error> causes) {
  // Nil causes are dropped, but the result is an error even when none remain.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<WrapError>(std::move(text), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  // Unlike Wrap, joining only nil errors gives nil.
  if (errs.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].Text();
  }
  return Error(std::make_shared<WrapError>(std::move(text), std::move(errs)));
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err. The lambda below dereferences the target's detail, so it
  // needs a non-nil target.
  if (!target) return !err;
  return detail::Walk(err, [&](const Error& e) {
    return e == target || e.Detail()->Is(*target.Detail());
  });
}

}  // namespace tavrin::base
