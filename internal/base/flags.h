// Go-style command-line flags: "-name value", "--name value", "-name=value";
// boolean flags take no value ("-flag", or "-flag=false"). A bad flag prints
// the usage on standard error and the caller exits with status 2.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace halvora::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, const std::string& usage);
  void Int(const std::string& name, int64_t* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);

  // Parses args (without the program name). On error returns false and
  // fills *error with the reason; Usage() gives the text to print.
  bool Parse(const std::vector<std::string>& args, std::string* error);

  bool Given(const std::string& name) const { return given_.count(name) > 0; }
  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;

 private:
  enum class Type { kString, kInt, kBool };
  struct Flag {
    Type type;
    void* target;
    std::string usage;
    std::string default_text;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
};

}  // namespace halvora::base
