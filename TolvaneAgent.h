// Agent-wide definitions shared by agent/ and driver/.
#pragma once
