#pragma once
// The C library's numbers as a German desktop has them (a comma before the decimals) for the life of
// the object, so a test shows that what is written to a file, a style sheet or a protocol does not
// follow the user's locale. The previous numeric locale is put back afterwards.

#include <clocale>
#include <string>

namespace velk::test
{

class GermanLocale
{
  public:
    GermanLocale()
    {
        if (const char* old = std::setlocale(LC_NUMERIC, nullptr))
            previous_ = old;
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
            if (std::setlocale(LC_NUMERIC, name) != nullptr)
            {
                active_ = true;
                break;
            }
    }
    ~GermanLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

    // False when the machine has no German locale: the test cannot show anything then.
    [[nodiscard]] bool active() const { return active_; }
    static constexpr const char* Missing = "no de_DE locale on this machine (locale-gen de_DE.UTF-8)";

  private:
    std::string previous_ = "C";
    bool active_ = false;
};

} // namespace velk::test
