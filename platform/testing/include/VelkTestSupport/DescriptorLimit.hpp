#pragma once
// Lowers this process's soft descriptor limit for the life of the object, so a test can run a part out of
// descriptors without opening a thousand of them; the old limit comes back on destruction.

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace velk::test
{

class DescriptorLimit
{
  public:
    // Room for exactly `spare` more descriptors: the limit goes just above the highest number in use, and
    // the gaps below it are filled (and freed again on destruction).
    explicit DescriptorLimit(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1 + spare);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;)
        {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers_.push_back(fd);
        }
        for (int i = 0; i < spare && !fillers_.empty(); ++i)
        {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorLimit()
    {
        for (int fd : fillers_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    static int highestDescriptor()
    {
        int highest = 2;
        if (DIR* dir = ::opendir("/proc/self/fd"))
        {
            int own = ::dirfd(dir);
            while (dirent* entry = ::readdir(dir))
            {
                if (entry->d_name[0] == '.')
                    continue;
                int fd = std::stoi(entry->d_name);
                if (fd != own && fd > highest)
                    highest = fd;
            }
            ::closedir(dir);
        }
        return highest;
    }

  private:
    rlimit old_{};
    std::vector<int> fillers_;
};

} // namespace velk::test
