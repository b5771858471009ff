#pragma once
// Marks what the plug-in exports to its hosts; everything else stays hidden.

#define ZQ_PLUGIN_API __attribute__((visibility("default")))
