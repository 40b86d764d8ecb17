// Run first of all the window's code (main.tsx imports it before anything
// else): the launch URL's token goes into storage and out of the address
// before any code could read, log or send the address.
import { takeLaunchToken } from './lib/launchToken';

takeLaunchToken(window);
