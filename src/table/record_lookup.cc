#include "table/record_lookup.h"

#include "table/accessors.h"

namespace sorvik {
namespace {

const NameIndex *indexOf(const Client *client) { return client->attachment.journal ? &client->attachment.journal->names : nullptr; }

}  // namespace

int32_t firstByBaseName(const Client *client, const ProTable *table, const char *name, int32_t from) {
    return indexedByBaseName(indexOf(client), table, name, from);
}

int32_t firstByWholeName(const Client *client, const ProTable *table, const char *name) {
    return indexedByWholeName(indexOf(client), table, name);
}

void reindexNames(Client *client, const ProTable *table) {
    if (client->attachment.journal) rebuildNameIndex(&client->attachment.journal->names, table);
}

ProStru *handOutRecord(Client *client, ProTable *table, int32_t index) {
    ProStru *record = recordAt(table, index);
    if (record && client->attachment.journal) exposeRecord(&client->attachment.journal->names, table, index);
    return record;
}

char *handOutBaseName(Client *client, ProTable *table, int32_t index) {
    ProStru *record = handOutRecord(client, table, index);
    return record ? recordBaseName(record) : nullptr;
}

}  // namespace sorvik
