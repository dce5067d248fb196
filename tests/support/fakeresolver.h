#pragma once

// A resolver that the test works: while it lives, the endpoints' name
// lookups come to it, and each waits until the test answers it, fails it or
// leaves it hanging. Nothing leaves the process.

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

struct HostLookupResult;

class FakeResolver
{
public:
    FakeResolver();
    ~FakeResolver(); // the system's resolver again; lookups still waiting never answer
    FakeResolver(const FakeResolver &) = delete;
    FakeResolver &operator=(const FakeResolver &) = delete;

    // How many lookups of the name were asked and not yet answered.
    int waiting(const QString &name) const;
    // The same, of every name.
    int waiting() const { return int(m_lookups.size()); }
    // The names asked for, in the order the lookups were started, a name
    // as often as it was asked.
    const QStringList &asked() const { return m_asked; }
    int asked(const QString &name) const { return int(m_asked.count(name)); }
    // Answers the name's waiting lookups with these addresses.
    void answer(const QString &name, const QStringList &addresses);
    // Fails the name's waiting lookups with the resolver's words.
    void fail(const QString &name, const QString &why = QStringLiteral("Name or service not known"));
    // Fails every lookup that waits, in the order they were asked.
    void failAll();

private:
    struct Lookup; // a name and what to call with its answer
    void finish(const QString &name, const HostLookupResult &result);

    std::vector<std::unique_ptr<Lookup>> m_lookups;
    QStringList m_asked;
};
