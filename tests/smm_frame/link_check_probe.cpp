// Deliberately bad firmware object for the firmware link check's own test:
// it needs a function no firmware provides and runs a static initialiser.
extern "C" int ProbeHostOnlyService(int value);

namespace {
int Compute() { return ProbeHostOnlyService(3); }
}  // namespace

int gProbeValue = Compute();
