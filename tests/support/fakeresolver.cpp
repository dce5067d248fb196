#include "fakeresolver.h"

#include "hostlookup.h"

#include <QHostAddress>

#include <algorithm>
#include <functional>

struct FakeResolver::Lookup {
    std::string name;
    std::function<void(HostLookupResult)> done;
};

FakeResolver::FakeResolver()
{
    setHostLookupStarter([this](std::string name, std::function<void(HostLookupResult)> done) {
        m_asked.push_back(QString::fromStdString(name));
        m_lookups.push_back(std::make_unique<Lookup>(Lookup {std::move(name), std::move(done)}));
    });
}

FakeResolver::~FakeResolver()
{
    setHostLookupStarter({});
}

int FakeResolver::waiting(const QString &name) const
{
    const std::string ace = name.toStdString();
    return int(std::count_if(m_lookups.begin(), m_lookups.end(), [&](const auto &lookup) { return lookup->name == ace; }));
}

void FakeResolver::answer(const QString &name, const QStringList &addresses)
{
    HostLookupResult result;
    for (const QString &address : addresses)
        result.addresses.push_back(NetAddress::fromHostAddress(QHostAddress(address)));
    finish(name, result);
}

void FakeResolver::fail(const QString &name, const QString &why)
{
    HostLookupResult result;
    result.failure = why.toStdString();
    finish(name, result);
}

void FakeResolver::finish(const QString &name, const HostLookupResult &result)
{
    const std::string ace = name.toStdString();
    std::vector<std::unique_ptr<Lookup>> answered;
    const auto rest
        = std::stable_partition(m_lookups.begin(), m_lookups.end(), [&](const auto &lookup) { return lookup->name != ace; });
    std::move(rest, m_lookups.end(), std::back_inserter(answered));
    m_lookups.erase(rest, m_lookups.end());
    for (const auto &lookup : answered)
        lookup->done(result);
}

void FakeResolver::failAll()
{
    std::vector<std::unique_ptr<Lookup>> answered = std::move(m_lookups);
    m_lookups.clear();
    HostLookupResult result;
    result.failure = "Name or service not known";
    for (const auto &lookup : answered)
        lookup->done(result);
}
