// The network adapters of a SYSTEM hive, read as the job walks them: in the control set that
// Select\Current names, every class key whose Class reads Net, and in each every instance
// key (four digits, or any key with an Ndi\Service the job could match), in the hive's order; with
// each instance's values and what its driver defines for them. Only read, for --list.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/hive/view/driver_params.h"

struct InventoryValue {
    std::string name;
    std::uint32_t type = 0;
    std::string data;   // as stored
    DriverParam param;  // param.defined where Ndi\Params\NAME defines it
};

struct InventoryAdapter {
    std::string key;  // below the hive's root, as the hive spells it
    std::string driverDesc;
    std::string netCfgInstanceId;  // NetCfgInstanceId, or empty
    // What Windows names the connection ("Ethernet"): Control\Network\CLASS\ID\Connection's
    // Name in the same control set.
    bool hasConnectionName = false;
    std::string connectionName;
    bool hasService = false;
    std::string service;  // Ndi\Service
    // The job changes it for /s: with its service: the first instance of its class with that
    // service. Otherwise firstOfService names the instance that is changed instead.
    bool changedForService = false;
    std::string firstOfService;
    std::string problem;  // why its values can't be read, or empty
    std::vector<InventoryValue> values;
    // What Ndi\Params defines that the instance has no value of, in the driver's order: the
    // property page shows them, and the job can't change them.
    std::vector<InventoryValue> notPresent;
};

// What a walk found besides its adapters.
struct InventoryWalk {
    std::string controlSet;  // "ControlSet001"
    std::size_t adapters = 0;
    // Keys under a network class that are no adapter instance (Configuration, Properties):
    // not four digits, and no Ndi\Service that the job could match.
    std::vector<std::string> passedOver;
    // Why the walk could not see every adapter (a key whose subkeys hivex can't list), or
    // empty.
    std::string problem;
};

// service, when not null, keeps only the instances whose service it is, compared as the job
// compares (the whole text, without regard to ASCII case). controlSet is the one that
// Select\Current names. Each adapter goes to each as soon as it is read, so that a walk holds
// one adapter at a time, whatever the size of the hive.
InventoryWalk ReadInventory(hive_h* hive, const std::string& controlSet, const char* service,
                            const std::function<void(const InventoryAdapter&)>& each);
