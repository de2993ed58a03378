#include <VelkProfiles/Favicons.hpp>

#include <algorithm>

namespace velk::profiles
{

const std::vector<std::string>& faviconNames()
{
    static const std::vector<std::string> Names = [] {
        std::vector<std::string> list{
            "ubuntu",       "debian",     "centos",   "redhat",    "fedora",     "suse",      "linux",
            "raspberrypi",  "freebsd",    "database", "docker",    "linode",     "aws",       "windows",
            "digitalocean", "nginx",      "apache",   "cassandra", "django",     "ghost",     "hadoop",
            "heroku",       "mariadb",    "mongodb",  "mysql",     "netbsd",     "openshift", "oracle",
            "redis",        "rails",      "tomcat",   "jira",      "confluence", "glassfish", "wildfly",
            "sql server",   "subversion", "vmware",   "nagios",    "nessus",     "postgres",  "cisco",
            "websphere",    "dell"};
        std::sort(list.begin(), list.end());
        return list;
    }();
    return Names;
}

const std::vector<std::string>& faviconChoices()
{
    static const std::vector<std::string> Choices = [] {
        std::vector<std::string> list{"default"};
        const auto& names = faviconNames();
        list.insert(list.end(), names.begin(), names.end());
        return list;
    }();
    return Choices;
}

} // namespace velk::profiles
