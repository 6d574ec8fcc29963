// The machine-wide catalog that tells other tools where each patched
// product's manifest lies.
#pragma once

// Records manifest_path under the product name; never fails the installation.
void UpdateGlobalCatalog(const char* product, const char* manifest_path);
